"""Series that grow and are read by time: the block-file writer and reader."""
