# These files define helpers in an anonymous namespace under the same name as another file
# (hashCombine, combine, isASCII, writeAll, lastError, Clock, trim, kKindNames), so they compile
# alone; a file leaves this list once its helper is shared or renamed.
# The fuzz build reads the same list.
set(SORVEX_CORE_UNITY_ALONE
  SorvexCore/Commands/MenuVocabulary.cpp
  SorvexCore/FileSystem/BatchAttributeChange.cpp
  SorvexCore/FileSystem/FileItem.cpp
  SorvexCore/FileSystem/Volume.cpp
  SorvexCore/Foundation/JSONValue.cpp
  SorvexCore/Help/HelpLibrary.cpp
  SorvexCore/Help/HelpPage.cpp
  SorvexCore/Platform/FileIO.cpp
  SorvexCore/Platform/ContainedRun.cpp
  SorvexCore/Platform/Process.cpp
  SorvexCore/Plugins/FormModel.cpp
)
