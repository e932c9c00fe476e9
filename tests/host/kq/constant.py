"""Constants shared with the SDK."""

# The status with which SDK functions report success.
CSDK_OPERATE_SUCCESS = 0
