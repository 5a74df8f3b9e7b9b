// The attachment tests' program: every case is in the attachments_cases
// archive (see CMakeLists.txt).
