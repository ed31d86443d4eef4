# The weight of a source in its batch (velmora_pack_batches), for the few sources that cost much
# more to compile than most: a batch holds sources until their weights reach its size (4), so a
# source of weight 4 compiles alone. Keyed by the path from the top of the tree; a source not
# named here weighs 1. scripts/test names the slowest compiler runs; a batch past the ceiling
# is split by weighing its heaviest source here.

# The thirty-case error variant: alone it costs two-thirds of the batch it shared.
set(VELMORA_BATCH_WEIGHT_dovek-core/error.cpp 4)
# Shares its run with at most one light test.
set(VELMORA_BATCH_WEIGHT_dovek-runtime/mcp_test.cpp 3)
