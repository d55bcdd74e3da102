// Compiled (never linked) by the discarded-result checks: a caller that drops a fallible result must not
// build. Each HESTREL_DISCARD case drops one kind of result; without it the same calls use their results,
// which shows that the dropped result alone stops the build.
#include "ipu_common/expected.hpp"
#include "ipu_exchange/topology.hpp"
#include "ipu_package/application.hpp"

int main() {
  const ipu_exchange::Topology topology{{0, 1, 2}};
  const ipu_package::Application application;
#if HESTREL_DISCARD == 1
  topology.physical(5);  // a value result
#elif HESTREL_DISCARD == 2
  application.validate();  // a result without value
#else
  if (!topology.physical(5)) return 1;
  if (!application.validate()) return 2;
#endif
  return 0;
}
