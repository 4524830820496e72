"""Programs that support the dongle road (virtual dongles for tests and demos)."""
