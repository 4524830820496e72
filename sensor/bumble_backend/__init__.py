"""The dongle road: modules that drive USB Bluetooth dongles through bumble and bleak."""
