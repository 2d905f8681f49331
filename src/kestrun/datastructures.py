"""Data structures of the toolkit: attribute dictionaries and the configuration object.

Configuration files are YAML mappings (safe YAML only). Sources are merged in the order
they are loaded, later sources overriding earlier ones key by key, nested mappings merged
recursively. A configuration entry point (group "kestrun.configuration") registers either
a mapping or a callable that returns one.
"""
import os

__all__ = ["NestedAttrDict", "Configuration"]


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
            if isinstance(value, dict):
                self.merge(value)
                loaded.append(ep)
        return loaded

    def load_cfgs(self, *paths):
        """Merge each readable configuration file in turn; return the paths loaded.

        Empty paths and paths that name no regular file are skipped: callers pass every
        candidate location whether or not it exists.
        """
        from .utils.yaml.loader import Loader

        loaded = []
        for path in paths:
            if not path or not os.path.isfile(path):
                continue
            data = Loader().load(path)
            if data is None:
                data = {}
            if not isinstance(data, dict):
                raise ValueError("configuration file {} must hold a mapping".format(path))
            self.merge(data)
            loaded.append(path)
        return loaded
