# The Python package under the prefix's Python path (PALLEMO_PYTHON_SITE, e.g.
# lib/python3.11/dist-packages): its Python files and their types, the extension, and a module of
# its own beside it, which the package finds first. `cmake --install BUILD --component python` installs it alone.
install(DIRECTORY ${CMAKE_CURRENT_SOURCE_DIR}/pallemo DESTINATION ${PALLEMO_PYTHON_SITE} COMPONENT python
  FILES_MATCHING PATTERN "*.py" PATTERN "*.pyi" PATTERN "py.typed" PATTERN "__pycache__" EXCLUDE)
install(TARGETS pallemo_python LIBRARY DESTINATION ${PALLEMO_PYTHON_SITE}/pallemo COMPONENT python)
install(TARGETS pallemo LIBRARY DESTINATION ${PALLEMO_PYTHON_SITE}/pallemo COMPONENT python)
