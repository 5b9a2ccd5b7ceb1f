"""A TDS server emulator for tests: SQL mode on SQLite, scripted mode,
a named-instance UDP responder and a streaming bench result."""

from .server import Config, Server, start_in_thread

__all__ = ['Config', 'Server', 'start_in_thread']
