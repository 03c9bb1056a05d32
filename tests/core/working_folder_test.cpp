// Every run of the core tests checks that no test left a file in the working folder.
#include "support/working_folder.h"

namespace {

[[maybe_unused]] const ::testing::Environment* const guard =
    ::testing::AddGlobalTestEnvironment(new vornix::test::WorkingFolderGuard);

}  // namespace
