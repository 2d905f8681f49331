from harness import throwaway_venv  # noqa: F401  (session fixture)
