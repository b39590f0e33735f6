"""Compression by goal: a bound on the error or a budget of bytes, searched over a method's setting."""
