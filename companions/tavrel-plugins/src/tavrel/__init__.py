"""The tavrel companion library (stand-in)."""
