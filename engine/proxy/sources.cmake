# Proxy-mode configuration text, compiled into the engine library.
target_sources(varnel_engine PRIVATE
  ${CMAKE_CURRENT_LIST_DIR}/proxy_config_text.cpp
  ${CMAKE_CURRENT_LIST_DIR}/api_injection.cpp
  ${CMAKE_CURRENT_LIST_DIR}/system_proxy_keeper.cpp
  ${CMAKE_CURRENT_LIST_DIR}/proxy_assets.cpp
  ${CMAKE_CURRENT_LIST_DIR}/xray_stats.cpp
)
