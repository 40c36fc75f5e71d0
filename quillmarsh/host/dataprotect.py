"""The current user's data protection: bytes that only this user account can turn back.

On Windows it is DPAPI for the current user. Elsewhere the bytes are sealed with AES-256-GCM
under a random key in a file readable by the user alone, beside (not inside) the folders it
protects. `context` names what is protected (a record's file name): bytes protected under one
name do not unprotect under another. `unprotect` raises ValueError for bytes that are changed,
cut short, or protected by another user, key or name.
"""

import os
import sys

from quillmarsh.host import _protect, paths

KEY_FILE = "dataprotect.key"

if sys.platform == "win32":

    def protect(data, context=b""):
        return _protect.protect(data, context)

    def unprotect(data, context=b""):
        return _protect.unprotect(data, context)

else:

    def _key_file():
        return os.path.join(paths.app_dir(), KEY_FILE)

    def protect(data, context=b""):
        return _protect.protect(data, context, _key_file())

    def unprotect(data, context=b""):
        return _protect.unprotect(data, context, _key_file())
