# What an installation adds to the programs and their man pages (the workflow, its command, the
# README), and the Debian package made of the whole installation (make package, CPack).
# Included last, once every target and install rule is known.

install(DIRECTORY ${PROJECT_SOURCE_DIR}/workflow/ DESTINATION ${CMAKE_INSTALL_DATADIR}/physiotrends/workflow
  PATTERN __pycache__ EXCLUDE)
install(PROGRAMS ${PROJECT_SOURCE_DIR}/packaging/physiotrends-database
  DESTINATION ${CMAKE_INSTALL_BINDIR})
install(FILES ${PROJECT_SOURCE_DIR}/README.md DESTINATION ${CMAKE_INSTALL_DOCDIR})

# One package of everything installed by default (the stand-in WFDB library of the tests is
# installed only on request, and so is not in it). Its dependencies are the shared libraries the
# programs link (libFLAC...), found by dpkg-shlibdeps; the Python module adds Python and NumPy.
set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGE_NAME physiotrends)
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY
  "ECG and blood-pressure signals of WFDB records: channels, export, baseline-free interval powers")
string(CONCAT CPACK_PACKAGE_DESCRIPTION
  "leadscan names a record's ECG and blood-pressure signals, leadexport writes a signal as text, "
  "trendstrip removes its one-second baseline and writes the mean power of intervals; "
  "physiotrends-database runs them over whole databases through Snakemake.")
set(CPACK_PACKAGE_CONTACT "physiotrends developers <physiotrends@localhost>")
set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
set(CPACK_STRIP_FILES ON)
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_SECTION science)
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
set(CPACK_DEBIAN_PACKAGE_RECOMMENDS "snakemake, gnuplot-nox | gnuplot")
# The module is built for one Python version (its file name carries the ABI tag): the package
# depends on that version of python3, and on numpy.
if(TARGET physiotrends_module)
  set(major ${PHYSIOTRENDS_PYTHON_MAJOR})
  math(EXPR nextminor "${PHYSIOTRENDS_PYTHON_MINOR} + 1")
  string(CONCAT CPACK_DEBIAN_PACKAGE_DEPENDS "python3 (>= ${major}.${PHYSIOTRENDS_PYTHON_MINOR}), "
    "python3 (<< ${major}.${nextminor}), python3-numpy")
endif()
include(CPack)
