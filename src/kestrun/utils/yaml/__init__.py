"""The toolkit's YAML loading (safe YAML only)."""
from .loader import Loader, LoaderError

__all__ = ["Loader", "LoaderError"]
