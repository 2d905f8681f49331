"""Schema of ".tem" manifest files (see kestrun.utils.yaml.loader for the schema language)."""

__all__ = ["manifest_schema"]

_profile = {"type": "mapping", "keys": {"runtime": {"type": "string"}}}
_runtime = {"type": "mapping", "keys": {"type": {"type": "string"}}}

manifest_schema = {
    "type": "mapping",
    "required": ["schema_version"],
    "keys": {
        "schema_version": {"type": "integer"},
        "type": {"type": "string"},
        "profiles": {"type": "mapping", "values": _profile},
        "runtimes": {"type": "mapping", "values": _runtime},
        "arguments": {"type": ["sequence", "mapping"]},
    },
}
