"""Key table MACs outside the unit tests: the cache churn and key file tests
run under valgrind (no read of a freed secret), and the hashlib MAC vectors
the unit tests use agree with the openssl command's digests."""
import os
import shutil
import subprocess
import unittest

SOURCE = os.environ.get("TEMPOD_SOURCE_DIR",
                        os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", ".."))
BINARY = os.environ.get("TEMPOD_BINARY_DIR", os.path.join(SOURCE, "build"))
VECTORS = os.path.join(SOURCE, "tests", "libntp", "data", "keys", "mac_vectors.txt")
TEST_PROGRAM = os.path.join(BINARY, "tests", "libntp_test_keys")


def sanitizer_build():
    try:
        with open(os.path.join(BINARY, "CMakeCache.txt")) as f:
            return "TEMPOD_SANITIZE:BOOL=ON" in f.read()
    except OSError:
        return False


class KeyMacs(unittest.TestCase):
    @unittest.skipUnless(shutil.which("valgrind"), "valgrind not installed")
    def test_cache_churn_under_valgrind(self):
        if sanitizer_build():
            self.skipTest("sanitizer build: the sanitizers check this run")
        self.assertTrue(os.path.exists(TEST_PROGRAM), TEST_PROGRAM)
        run = subprocess.run(
            ["valgrind", "--error-exitcode=1", "--quiet", TEST_PROGRAM,
             "--gtest_filter=Keys.CrossingEveryCacheChangeMacsWithTheSecretInForce:"
             "Keys.SequenceOfTableOperationsWithTheirCounters:"
             "Keys.VectorTableEncryptsAndDecryptsAndRefusesForgeries"],
            capture_output=True, text=True, timeout=300)
        self.assertEqual(run.returncode, 0, run.stdout[-3000:] + run.stderr[-3000:])
        self.assertIn("[  PASSED  ] 3 tests", run.stdout)

    def test_vectors_agree_with_openssl_dgst(self):
        rows = 0
        with open(VECTORS) as f:
            for line in f:
                if not line.strip() or line.startswith("#"):
                    continue
                name, secret, packet, digest = line.split()
                run = subprocess.run(["openssl", "dgst", "-" + name.lower(), "-r"],
                                     input=bytes.fromhex(secret) + bytes.fromhex(packet),
                                     capture_output=True, timeout=30, check=True)
                self.assertEqual(run.stdout.split()[0].decode(), digest, line[:60])
                rows += 1
        self.assertEqual(rows, 23)


if __name__ == "__main__":
    unittest.main()
