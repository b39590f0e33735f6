"""Reading and writing tables on disk: CSV, Parquet and NPY files, and which columns become series."""
