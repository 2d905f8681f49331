"""Data structures of the toolkit: attribute dictionaries and the configuration object.

The configuration is assembled from, in this order (later sources override earlier ones):
the entry points of the group "kestrun.configuration", "/etc/kestrun.conf", "kestrun.conf"
in the interpreter's prefix, "~/.kestrun/kestrun.conf", the file named by the variable
KESTRUN_CONFIGURATION, and the file named by the option --kestrun-configuration.

A configuration file is a YAML mapping (safe YAML only: no tag builds a Python object).
Sources are merged key by key, nested mappings recursively; any other value, a list
included, replaces the earlier one. A configuration entry point registers a mapping, or a
callable that returns one.
"""
import os

__all__ = ["Configuration", "ConfigurationError", "NestedAttrDict"]


def _wrap(value):
    if isinstance(value, dict) and not isinstance(value, NestedAttrDict):
        return NestedAttrDict(value)
    if isinstance(value, list):
        return [_wrap(item) for item in value]
    return value


class NestedAttrDict(dict):
    """A dict whose keys are also attributes; nested dicts become NestedAttrDicts."""

    def __init__(self, *args, **kwargs):
        super().__init__()
        self.update(*args, **kwargs)

    def __setitem__(self, key, value):
        super().__setitem__(key, _wrap(value))

    def update(self, *args, **kwargs):
        for key, value in dict(*args, **kwargs).items():
            self[key] = value

    def setdefault(self, key, default=None):
        if key not in self:
            self[key] = default
        return self[key]

    def __getattr__(self, name):
        try:
            return self[name]
        except KeyError:
            raise AttributeError(name) from None

    def __setattr__(self, name, value):
        self[name] = value

    def __delattr__(self, name):
        try:
            del self[name]
        except KeyError:
            raise AttributeError(name) from None

    def merge(self, other):
        """Merge a mapping into this one, recursing into nested mappings."""
        for key, value in other.items():
            mine = self.get(key)
            if isinstance(mine, NestedAttrDict) and isinstance(value, dict):
                mine.merge(value)
            else:
                self[key] = value
        return self


class ConfigurationError(ValueError):
    """A configuration source that is there but cannot be used: the message names it."""


class Configuration(NestedAttrDict):
    """The toolkit's configuration, filled from entry points and configuration files."""

    def load_entrypoint(self, group):
        """Merge what each entry point of `group` registers; return the loaded entry points."""
        from .utils.import_utils import iter_entry_points

        loaded = []
        for ep in iter_entry_points(group):
            value = ep.load()
            if callable(value):
                value = value()
            if not isinstance(value, dict):
                raise ConfigurationError(f"configuration entry point '{ep}' of {ep.dist} must "
                                         f"give a mapping, not {type(value).__name__}")
            self.merge(value)
            loaded.append(ep)
        return loaded

    def load_cfgs(self, *paths):
        """Merge each readable configuration file in turn; return the paths loaded.

        Empty paths and paths that name no readable regular file are skipped: callers pass
        every candidate location whether or not it exists. A file that is there but holds
        no valid YAML mapping raises ConfigurationError naming the file.
        """
        loaded = []
        for path in paths:
            if not path or not os.path.isfile(path):
                continue
            try:
                with open(path, "rb") as stream:
                    data = _read_config(path, stream)
            except OSError:
                continue
            self.merge(data)
            loaded.append(path)
        return loaded


def _read_config(path, stream):
    import yaml

    from .utils.yaml.loader import Loader

    try:
        data = Loader().load(stream)
    except yaml.YAMLError as error:
        raise ConfigurationError(f"configuration file {path} is not valid YAML: {error}") from None
    if data is None:
        return {}
    if not isinstance(data, dict):
        raise ConfigurationError(
            f"configuration file {path} must hold a mapping, not {type(data).__name__}")
    return data
