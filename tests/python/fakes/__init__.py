"""Stand-ins for outside packages that the tests cannot drive for real."""
