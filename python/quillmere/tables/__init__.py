"""Many series at once: long tables on pandas, Dask and Spark, and pandas Series in and out."""
