"""Reading and writing tables on disk: the formats of `formats.FORMATS`, and which columns become series."""
