target_link_libraries(vellumry-bench PRIVATE vellumry_application vellumry_infrastructure_sqlite
                      PkgConfig::SQLITE3)
