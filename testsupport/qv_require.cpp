/*
 * Reads QV_REQUIRE_SERVICES: any value but unset, empty or "0" means services are required.
 */
#include "qv_require.h"

#include <cstdlib>
#include <cstring>

namespace qv::testing {

bool servicesRequired() {
    const char* v = std::getenv("QV_REQUIRE_SERVICES");
    return v != nullptr && *v != '\0' && std::strcmp(v, "0") != 0;
}

}  // namespace qv::testing
