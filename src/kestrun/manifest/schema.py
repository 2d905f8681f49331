"""Schema of ".tem" manifest files (see kestrun.utils.yaml.loader for the schema language)."""

__all__ = ["manifest_schema"]

_arguments = {"type": ["sequence", "mapping"]}
_profile = {"type": "mapping", "keys": {"runtime": {"type": "string"}, "arguments": _arguments}}
_runtime = {"type": "mapping", "keys": {"type": {"type": "string"}}}

manifest_schema = {
    "type": "mapping",
    "required": ["schema_version"],
    "keys": {
        "schema_version": {"type": "integer"},
        "type": {"type": "string"},
        # The job's script, relative to the manifest's directory (the system runtime's
        # "python" script type runs it).
        "script": {"type": "string"},
        "profiles": {"type": "mapping", "values": _profile},
        "runtimes": {"type": "mapping", "values": _runtime},
        "arguments": _arguments,
    },
}
