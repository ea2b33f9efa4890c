# Read by CTest after the tests that gtest_discover_tests finds: the longest
# of them, each with about the seconds it took under the sanitizers on 8
# cores as its COST, so that a run with no timings of its own yet (a clean
# clone, CI) starts them first instead of ending on them. Once CTest has
# timed a test (Testing/Temporary/CTestCostData.txt) its own figure wins.
# A name that matches no test is passed over without a word: renaming one
# of these tests, rename it here too.
set_tests_properties(StatusReport.StatusAndJsonReportEverySituation PROPERTIES COST 250)
set_tests_properties(Update.SlowANodeThatDoesNotKeepUpIsKeptAndSaidSo PROPERTIES COST 124)
set_tests_properties(SwapTable.EveryCutOfEveryRoadEndsSound PROPERTIES COST 118)
set_tests_properties(EveryCall/Interrupted.AnUpdateKilledAtAnyOfItsCalls/2 PROPERTIES COST 97)
set_tests_properties(EveryCall/Interrupted.AnUpdateKilledAtAnyOfItsCalls/0 PROPERTIES COST 96)
set_tests_properties(EveryCall/Interrupted.ARollbackKilledAtAnyOfItsCalls/0 PROPERTIES COST 87)
set_tests_properties(EveryCall/Interrupted.ARollbackKilledAtAnyOfItsCalls/2 PROPERTIES COST 84)
set_tests_properties(EveryCall/Interrupted.AnUpdateKilledAtAnyOfItsCalls/1 PROPERTIES COST 83)
set_tests_properties(EveryCall/Interrupted.ARollbackKilledAtAnyOfItsCalls/1 PROPERTIES COST 75)
set_tests_properties(EveryCall/Interrupted.AnUpdateKilledAtAnyOfItsCalls/3 PROPERTIES COST 75)
set_tests_properties(EveryCall/Interrupted.ARollbackKilledAtAnyOfItsCalls/3 PROPERTIES COST 74)
set_tests_properties(Installer.SlowDockerNeverComesUp PROPERTIES COST 70)
set_tests_properties(Update.TheFallbackIsANodeThatRan PROPERTIES COST 43)
set_tests_properties(Update.AFailedNewNodeIsUndone PROPERTIES COST 41)
set_tests_properties(Installer.StoppedValidatorIsNamedBeforeThePrompt PROPERTIES COST 39)
set_tests_properties(Update.ADataDirectoryOthersMayChangeIsRefused PROPERTIES COST 37)
set_tests_properties(Installer.StartsTheEngineTheClientPointsAt PROPERTIES COST 32)
set_tests_properties(Update.AFailedCallIsJudgedOnTheStatesReadAgain PROPERTIES COST 28)
set_tests_properties(Installer.PromptLineEndsUnlessATerminalEchoedIt PROPERTIES COST 28)
set_tests_properties(Update.NodesStartedOrPausedDuringTheBuildAreStoppedFirst PROPERTIES COST 28)
set_tests_properties(Update.TheValidatorIsTheContainersUnlessAnotherIsGiven PROPERTIES COST 27)
set_tests_properties(Installer.SlowNodeNeverReady PROPERTIES COST 24)
set_tests_properties(StatusReport.TheValidatorIsShownAsLaunched PROPERTIES COST 24)
set_tests_properties(Notify.EachUnhealthyKindIsToldOnItsSecondCheckAndTheRecoveryAfter
  PROPERTIES COST 21)
set_tests_properties(Program.AMistypedOptionRunsNothing PROPERTIES COST 21)
set_tests_properties(Update.ARecordIsReadStrictly PROPERTIES COST 19)
set_tests_properties(OneRunAtATime.ASecondRunRefusesAtOnceAndAKilledRunHoldsNothing
  PROPERTIES COST 17)
set_tests_properties(Installer.ADockerRefusalStartsNothing PROPERTIES COST 16)
set_tests_properties(Installer.ATemporaryLocationOthersMayWriteIsRefused PROPERTIES COST 16)
