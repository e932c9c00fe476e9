"""Utilities of the host package."""

import logging

# The logger through which c_sdk reports failed SDK statuses (at debug level).
kqsdklogger = logging.getLogger("kqsdk")
