"""Outputs of the drain loop written in Python, one module each (record: Parquet recordings)."""
