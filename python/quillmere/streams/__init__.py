"""Streams and their containers: the method table, the compiled functions as the package offers
them, the plain stream's header and curve, the packed form, and timestamps in nanoseconds."""
