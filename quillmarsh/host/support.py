"""The application's logger; where its lines go is the application's choice."""

import logging

log = logging.getLogger("lumenhatch")
