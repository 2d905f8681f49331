"""Safe YAML loading with an optional schema and schema-version check.

Only YAML's plain data types are built: no tag can create an arbitrary Python object.

Schema language: a schema is a dict with
  "type":     "mapping", "sequence", "string", "integer", "boolean", "any",
              or a list of these (the value must be one of them);
  "keys":     for mappings, key name -> schema of that key's value;
  "required": for mappings, the key names that must be present;
  "values":   for mappings, the schema of values whose key "keys" does not name
              (other keys are allowed when this is absent);
  "items":    for sequences, the schema of every item.
A document states its schema version under the key "schema_version".

Extensions (enable_extensions): the tag "!env NAME" takes the value of the environment
variable NAME ("" when unset).
"""
import io
import os

import yaml

__all__ = ["Loader", "LoaderError", "validate", "SCHEMA_VERSION_KEY"]

SCHEMA_VERSION_KEY = "schema_version"

_BaseSafeLoader = getattr(yaml, "CSafeLoader", yaml.SafeLoader)

_TYPES = {
    "mapping": dict,
    "sequence": list,
    "string": str,
    "integer": int,
    "boolean": bool,
}

_FILE_SUFFIXES = (".tem", ".yaml", ".yml", ".conf")


class LoaderError(ValueError):
    """A document that its schema or schema version rejects."""


class _ExtendedSafeLoader(_BaseSafeLoader):
    pass


def _construct_env(loader, node):
    return os.environ.get(loader.construct_scalar(node), "")


_ExtendedSafeLoader.add_constructor("!env", _construct_env)


def _type_ok(value, kind):
    if kind == "any":
        return True
    expected = _TYPES[kind]
    if expected is int and isinstance(value, bool):
        return False
    return isinstance(value, expected)


def _place(where):
    return "'{}'".format(".".join(str(key) for key in where)) if where else "document"


def validate(value, schema, where=()):
    """Raise LoaderError unless `value` satisfies `schema`; `where` is the path of keys."""
    kinds = schema.get("type", "any")
    kinds = [kinds] if isinstance(kinds, str) else list(kinds)
    if not any(_type_ok(value, kind) for kind in kinds):
        raise LoaderError("{} must be of type {}, not {}".format(
            _place(where), " or ".join(kinds), type(value).__name__))
    if isinstance(value, dict):
        keys = schema.get("keys", {})
        for name in schema.get("required", []):
            if name not in value:
                raise LoaderError("{} is missing the key '{}'".format(_place(where), name))
        for key, item in value.items():
            sub = keys.get(key, schema.get("values"))
            if sub is not None:
                validate(item, sub, where + (key,))
    elif isinstance(value, list) and "items" in schema:
        for index, item in enumerate(value):
            validate(item, schema["items"], where + (index,))


class Loader:
    """Loads one YAML document, checking it against a schema when one is given."""

    def __init__(self, schema=None, supported_schema_versions=None, enable_extensions=False):
        self.schema = schema
        self.supported_schema_versions = supported_schema_versions
        self.enable_extensions = enable_extensions

    def load(self, source):
        """Parse `source` (a file name, a YAML text or an open file) and return the document."""
        loader_class = _ExtendedSafeLoader if self.enable_extensions else _BaseSafeLoader
        if hasattr(source, "read"):
            data = yaml.load(source, Loader=loader_class)
        elif self._names_file(source):
            with open(source) as stream:
                data = yaml.load(stream, Loader=loader_class)
        elif isinstance(source, (str, bytes)):
            data = yaml.load(io.StringIO(source) if isinstance(source, str) else source,
                             Loader=loader_class)
        else:
            raise TypeError("cannot load YAML from {}".format(type(source).__name__))
        self._check(data)
        return data

    @staticmethod
    def _names_file(source):
        if isinstance(source, os.PathLike):
            return True
        if not isinstance(source, str) or "\n" in source:
            return False
        return os.path.exists(source) or source.lower().endswith(_FILE_SUFFIXES)

    def _check(self, data):
        if self.supported_schema_versions is not None:
            if not isinstance(data, dict):
                raise LoaderError("document must be a mapping with a '{}' key".format(
                    SCHEMA_VERSION_KEY))
            if SCHEMA_VERSION_KEY not in data:
                raise LoaderError("document is missing the key '{}'".format(SCHEMA_VERSION_KEY))
            version = data[SCHEMA_VERSION_KEY]
            if version not in self.supported_schema_versions:
                raise LoaderError("unsupported schema version {!r}; supported: {}".format(
                    version, ", ".join(str(v) for v in self.supported_schema_versions)))
        if self.schema is not None:
            validate(data, self.schema)
