# Copies one of etcd's .proto files without the Go code generation and HTTP
# gateway options (and their imports), which protoc cannot resolve here and
# which change nothing in the C++ messages or services.
#   cmake -DIN=<source .proto> -DOUT=<copy> -P stripproto.cmake
file(READ ${IN} text)
string(REGEX REPLACE "import \"(gogoproto/gogo|google/api/annotations)\\.proto\";" "" text "${text}")
string(REGEX REPLACE "option \\(gogoproto\\.[a-z_]+\\) = [a-z]+;" "" text "${text}")
# The HTTP options nest one level of braces (additional_bindings).
string(REGEX REPLACE "option \\(google\\.api\\.http\\) = {([^{}]|{[^{}]*})*};" "" text "${text}")
file(WRITE ${OUT} "${text}")
