"""The helper program: the dongle engine in a process of its own (quasset)."""
