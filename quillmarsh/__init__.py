"""Quillmarsh's native back end: recovering photos and videos from an iPhone."""
