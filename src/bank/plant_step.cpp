// The linear block and the stirred tanks: bank/plant_lanes.inc compiled by
// model/kernel_variants.hpp for the same instruction sets as delay_kernel;
// plant_kernel runs the variant that delay_kernel runs.
#include "bank/plant_step.hpp"

#include "bank/exponential.hpp"

#define VELMORAD_VARIANT_BODY "bank/plant_lanes.inc"
#define VELMORAD_VARIANT_UPDATE PlantUpdate
#include "model/kernel_variants.hpp"

namespace velmorad {

KernelFunction plant_variant_function(KernelVariant variant) noexcept {
    return kernel_variant_function(variant) != nullptr ? built_variant(variant) : nullptr;
}

void plant_kernel(double* x, const PlantStep& step, double T, double dt, double* y) noexcept {
    static const KernelFunction run = built_variant(selected_kernel_variant());
    run(x, reinterpret_cast<const double*>(&step), T, dt, y);
}

}  // namespace velmorad
