"""A minimal stand-in for the strategy host package, for tests and examples.

Only what c_sdk imports at start-up: kq.constant.CSDK_OPERATE_SUCCESS and
kq.utils.kqsdklogger. Never install it: the real host package has this name.
"""
