"""What the application provides to the back end: its data folder, its logger, its event
notes and the user's data protection. Each is a plain module attribute, so the application (or
a test) puts its own in place by assigning it, e.g. `quillmarsh.host.paths.app_dir = ...`."""
