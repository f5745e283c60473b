# The last install rule of every component (bundle/CMakeLists.txt), run
# once an install, with what install-settings.cmake and layout.cmake set:
# the bundle's manifest written into the stage once all its files are in
# place (manifest.cmake), then the stage handed to the installer
# (resetbutton_hand_over, layout.cmake).
if(NOT DEFINED resetbutton_handed_over)
  set(resetbutton_handed_over TRUE)
  include("${CMAKE_CURRENT_LIST_DIR}/manifest.cmake")
  resetbutton_hand_over()
endif()
