add_library(lq_app STATIC
  ${CMAKE_CURRENT_LIST_DIR}/application.cpp ${CMAKE_CURRENT_LIST_DIR}/application.h
  ${CMAKE_CURRENT_LIST_DIR}/cursorfile.cpp ${CMAKE_CURRENT_LIST_DIR}/cursorfile.h
  ${CMAKE_CURRENT_LIST_DIR}/form1.cpp ${CMAKE_CURRENT_LIST_DIR}/form1.h
  ${CMAKE_CURRENT_LIST_DIR}/picturebutton.cpp ${CMAKE_CURRENT_LIST_DIR}/picturebutton.h
  ${CMAKE_CURRENT_LIST_DIR}/resources/layerquill.qrc
)
target_link_libraries(lq_app PUBLIC lq_base lq_filelist lq_intake lq_insert)

add_executable(layerquill ${CMAKE_CURRENT_LIST_DIR}/main.cpp)
target_link_libraries(layerquill PRIVATE lq_app)
install(TARGETS layerquill RUNTIME DESTINATION ${LQ_INSTALL_DIR})
