// The linear block and the stirred tanks: bank/plant_lanes.inc compiled by
// model/kernel_variants.hpp for the same instruction sets as delay_kernel;
// plant_kernel runs the variant that the exponential update runs.
#include "bank/plant_step.hpp"

#include "bank/exponential.hpp"

#define VELMORAD_VARIANT_BODY "bank/plant_lanes.inc"
#define VELMORAD_VARIANT_UPDATE PlantUpdate
#include "model/kernel_variants.hpp"

namespace velmorad {

KernelFunction plant_variant_function(KernelVariant variant) noexcept {
    return kernel_variant_runs_here(variant) ? built_variant(variant) : nullptr;
}

const KernelUpdate& plant_update() noexcept {
    static const KernelUpdate update = built_update("linear");
    return update;
}

// The variant the exponential update chose (by VELMORAD_KERNEL, the table or
// its calibration): this pass is the exponential's with more products per
// entry, and its `u` is a PlantStep, which the calibration's chained calls
// of plain vectors cannot give it.
const KernelChoice& plant_choice() noexcept {
    static const KernelChoice chosen = [] {
        const KernelChoice& exponential = exponential_choice();
        return KernelChoice{exponential.variant, built_variant(exponential.variant), exponential.how};
    }();
    return chosen;
}

void plant_kernel(double* x, const PlantStep& step, double T, double dt, double* y) noexcept {
    static const KernelFunction run = plant_choice().run;
    run(x, reinterpret_cast<const double*>(&step), T, dt, y);
}

}  // namespace velmorad
