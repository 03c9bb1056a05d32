#include "vornix/web/webcontext.h"

namespace vornix::web {

namespace {
thread_local RequestContext* t_context = nullptr;
}

RequestContext* current_request() { return t_context; }

RequestScope::RequestScope(RequestContext& context) : previous_(t_context) { t_context = &context; }

RequestScope::~RequestScope() { t_context = previous_; }

}  // namespace vornix::web
