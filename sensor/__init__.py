"""Sensor SDK: Python side."""
