# Source lists shared by the extension builds and the C++ unit tests, every
# file named by hand (a new file is a line here, so nothing is built by
# accident).
#
# The pure sources include no Python or NumPy header, so the unit tests link
# them without an interpreter.
set(VELMORAD_SRC_DIR ${CMAKE_CURRENT_LIST_DIR}/../src)

# velmorad.delay: the kernel and the pure parts of the call boundary ...
set(VELMORAD_PURE_SOURCES
    ${VELMORAD_SRC_DIR}/model/kernel.cpp
    ${VELMORAD_SRC_DIR}/boundary/code_cache.cpp
    ${VELMORAD_SRC_DIR}/boundary/buffer_format.cpp
)
# ... and its interpreter-facing glue, floor by floor from the bottom.
set(VELMORAD_GLUE_SOURCES
    ${VELMORAD_SRC_DIR}/common/globals.cpp
    ${VELMORAD_SRC_DIR}/boundary/arguments.cpp
    ${VELMORAD_SRC_DIR}/boundary/errors.cpp
    ${VELMORAD_SRC_DIR}/boundary/numpy_calls.cpp
    ${VELMORAD_SRC_DIR}/boundary/typed_array.cpp
    ${VELMORAD_SRC_DIR}/model/delay_block.cpp
    ${VELMORAD_SRC_DIR}/model/pickle.cpp
    ${VELMORAD_SRC_DIR}/module/code_objects.cpp
    ${VELMORAD_SRC_DIR}/module/delay.cpp
    ${VELMORAD_SRC_DIR}/module/function.cpp
    ${VELMORAD_SRC_DIR}/module/guards.cpp
    ${VELMORAD_SRC_DIR}/module/registry.cpp
    ${VELMORAD_SRC_DIR}/module/strings.cpp
)

# velmorad.bank: the kernel's exponential update, the linear block and the
# stirred tanks, which only the bank offers
# (so velmorad.delay neither compiles nor links it) ...
set(VELMORAD_EXPONENTIAL_SOURCES
    ${VELMORAD_SRC_DIR}/bank/exponential.cpp
    ${VELMORAD_SRC_DIR}/bank/plant_step.cpp
)
# ... the bank's loops and worker pool, pure as well ...
set(VELMORAD_BANK_PURE_SOURCES
    ${VELMORAD_SRC_DIR}/bank/bank_loops.cpp
    ${VELMORAD_SRC_DIR}/bank/worker_pool.cpp
    ${VELMORAD_SRC_DIR}/bank/storage.cpp
    ${VELMORAD_SRC_DIR}/bank/steps_in_flight.cpp
    ${VELMORAD_SRC_DIR}/bank/state_rules.cpp
)
# ... and its glue (bank_object.hpp says which file does what).
set(VELMORAD_BANK_GLUE_SOURCES
    ${VELMORAD_SRC_DIR}/bank/arrays.cpp
    ${VELMORAD_SRC_DIR}/bank/construction.cpp
    ${VELMORAD_SRC_DIR}/bank/views.cpp
    ${VELMORAD_SRC_DIR}/bank/layout.cpp
    ${VELMORAD_SRC_DIR}/bank/advance.cpp
    ${VELMORAD_SRC_DIR}/bank/unlocked_run.cpp
    ${VELMORAD_SRC_DIR}/bank/blocks.cpp
    ${VELMORAD_SRC_DIR}/bank/conversions.cpp
    ${VELMORAD_SRC_DIR}/bank/bank_module.cpp
)

# Multiply and add must stay two separately rounded operations.
set(VELMORAD_WARNINGS -Wall -Wextra)
set(VELMORAD_FP_FLAGS -ffp-contract=off)
