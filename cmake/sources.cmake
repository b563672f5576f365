# Source lists shared by the extension build and the C++ unit tests.
# The pure sources include no Python or NumPy header, so the unit tests link
# them without an interpreter.
set(VELMORAD_SRC_DIR ${CMAKE_CURRENT_LIST_DIR}/../src)
set(VELMORAD_PURE_SOURCES
    ${VELMORAD_SRC_DIR}/model/kernel.cpp
    ${VELMORAD_SRC_DIR}/bank/exponential.cpp
    ${VELMORAD_SRC_DIR}/boundary/code_cache.cpp
    ${VELMORAD_SRC_DIR}/boundary/buffer_format.cpp
)
# The bank's loops and worker pool: pure as well.
set(VELMORAD_BANK_PURE_SOURCES
    ${VELMORAD_SRC_DIR}/bank/bank_loops.cpp
    ${VELMORAD_SRC_DIR}/bank/worker_pool.cpp
)
# Multiply and add must stay two separately rounded operations.
set(VELMORAD_WARNINGS -Wall -Wextra)
set(VELMORAD_FP_FLAGS -ffp-contract=off)
