"""The current user's data protection: bytes that only this user account can turn back.

`protect(data)` gives opaque bytes, `unprotect(data)` the data again. On Windows it is DPAPI for
the current user. Elsewhere the bytes are sealed with AES-256-GCM under a random key in a file
readable by the user alone, beside (not inside) the folders it protects. `unprotect` raises
ValueError (OSError on Windows) for bytes that are changed, cut short, or protected by another
user or key.
"""

import os
import sys

from quillmarsh.host import _protect, paths

KEY_FILE = "dataprotect.key"

if sys.platform == "win32":

    def protect(data):
        return _protect.protect(data)

    def unprotect(data):
        return _protect.unprotect(data)

else:

    def _key_file():
        return os.path.join(paths.app_dir(), KEY_FILE)

    def protect(data):
        return _protect.protect(data, _key_file())

    def unprotect(data):
        return _protect.unprotect(data, _key_file())
