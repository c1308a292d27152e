# The parallelism of builds and test runs: JOBS when set, else every core.
job_count() { echo "${JOBS:-$(nproc)}"; }

# Installs the Debian packages named in "$@" that are missing. Sourced by the
# other scripts; runs apt-get update at most once per call.
install_missing() {
  local missing=()
  local package
  for package in "$@"; do
    dpkg-query -W -f='${Status}' "$package" 2>/dev/null | grep -q "install ok installed" ||
      missing+=("$package")
  done
  [ ${#missing[@]} -eq 0 ] && return 0
  echo "Installing: ${missing[*]}"
  local sudo=""
  [ "$(id -u)" -ne 0 ] && sudo="sudo"
  $sudo apt-get update -qq
  DEBIAN_FRONTEND=noninteractive $sudo apt-get install -y -qq "${missing[@]}"
}

# The etcd packages: gRPC and protobuf for the client, etcd's .proto files
# (golang-etcd-server-dev), and the server and its client for the tests and
# scripts/cluster. OpenSSL: TLS (libssl-dev) and the test certificates (openssl).
# help2man: the manual pages, made from the programs' --help.
# CLI11: the command lines of the host, brokerctl and the load generator.
BUILD_PACKAGES=(cmake g++ make help2man pkg-config thrift-compiler libthrift-dev libboost-dev
                libssl-dev openssl libgtest-dev libgmock-dev nlohmann-json3-dev
                libgrpc++-dev protobuf-compiler protobuf-compiler-grpc golang-etcd-server-dev
                etcd-server etcd-client libcli11-dev)

# What scripts/package needs beyond the build: dpkg-shlibdeps for the package's
# library dependencies, file, with which CPack finds the programs to check, and
# lintian, with which the packaging test checks the package.
PACKAGE_PACKAGES=(dpkg-dev file lintian)

# The heavy tests check the metrics page with promtool and load the status
# page in a headless browser; as root, the registry history test cuts etcd
# members off with nftables.
HEAVY_TEST_PACKAGES=(prometheus chromium nftables)
