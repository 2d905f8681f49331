"""Runtime plug-ins of the manifest runner that ship with the toolkit."""
