# These files define helpers in an anonymous namespace under the same name as another file of
# their area (lastError, Clock, pidfdOpen), so they compile alone; a file leaves this list once its
# helper is shared or renamed.
# The fuzz build reads the same list.
set(SORVEX_CORE_UNITY_ALONE
  SorvexCore/Platform/FileIO.cpp
  SorvexCore/Platform/ContainedRun.cpp
  SorvexCore/Platform/Process.cpp
)
