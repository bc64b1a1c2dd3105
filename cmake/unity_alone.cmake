# Sources compiled on their own rather than in their target's unity groups (see q7_unity in q7.cmake), paths from
# the project folder: list a file here only while it must define a helper under the same name as another file of
# its target. None needs to now; renaming the helper takes a file off this list.
set(Q7_UNITY_ALONE
)
