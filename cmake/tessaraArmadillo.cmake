# FindArmadillo only sets variables. tessara links, and exports, the imported
# target Armadillo::Armadillo, so this file makes one from them: the build uses
# it, and the installed tessaraConfig.cmake uses it again after its own search.
if(NOT TARGET Armadillo::Armadillo)
  add_library(Armadillo::Armadillo INTERFACE IMPORTED)
  set_target_properties(Armadillo::Armadillo PROPERTIES
    INTERFACE_INCLUDE_DIRECTORIES "${ARMADILLO_INCLUDE_DIRS}"
    INTERFACE_LINK_LIBRARIES "${ARMADILLO_LIBRARIES}")
endif()
