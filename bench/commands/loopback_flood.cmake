target_link_libraries(vellumry-bench PRIVATE vellumry_infrastructure_desktop_session)
# The flood generator is the one the listener's tests use.
target_include_directories(vellumry-bench PRIVATE ${PROJECT_SOURCE_DIR}/tests)
