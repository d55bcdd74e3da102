// Placeholder translation unit until the component's first sources land.
namespace ipu_package {
int component_placeholder() { return 0; }
}  // namespace ipu_package
