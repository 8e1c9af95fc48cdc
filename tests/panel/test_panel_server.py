#!/usr/bin/env python3
"""The stand-in panel's demo mode, as used from the command line: its help, the
demo instances and backups, a new backup followed to its end, a download, and a
read-only token refused."""

import json
import os
import subprocess
import sys
import tempfile
import time
import unittest
import urllib.error
import urllib.request

HERE = os.path.dirname(os.path.abspath(__file__))
SERVER = os.path.join(HERE, "panel_server.py")


def call(base, path, token="demo", data=None):
    req = urllib.request.Request(base + path, data=data, headers={"Authorization": "Bearer " + token})
    try:
        with urllib.request.urlopen(req, timeout=10) as r:
            return r.status, r.read()
    except urllib.error.HTTPError as e:
        return e.code, e.read()


class DemoPanel(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.tmp = tempfile.TemporaryDirectory()
        port_file = os.path.join(cls.tmp.name, "port")
        cls.proc = subprocess.Popen([sys.executable, SERVER, "--demo", "--port-file", port_file],
                                    stdout=subprocess.DEVNULL)
        for _ in range(500):
            if os.path.exists(port_file):
                break
            time.sleep(0.02)
        with open(port_file) as f:
            cls.base = "http://127.0.0.1:%d" % int(f.read())

    @classmethod
    def tearDownClass(cls):
        cls.proc.terminate()
        cls.proc.wait(timeout=10)
        cls.tmp.cleanup()

    def test_help(self):
        out = subprocess.run([sys.executable, SERVER, "--help"], capture_output=True, text=True, timeout=30)
        self.assertEqual(out.returncode, 0)
        for opt in ("--port", "--demo", "--config", "--tls", "--log", "--port-file"):
            self.assertIn(opt, out.stdout)

    def test_instances_and_backups(self):
        status, body = call(self.base, "/api/instances/")
        self.assertEqual(status, 200)
        page = json.loads(body)
        names = [i["name"] for i in page["results"]]
        self.assertGreaterEqual(len(names), 4)
        self.assertIn("bim17", names)
        status, body = call(self.base, "/api/backups/?instance=bim17")
        rows = json.loads(body)["results"]
        self.assertTrue(rows)
        self.assertTrue(all(r["instance"] == "bim17" for r in rows))
        b = max(rows, key=lambda r: r["created_at"])
        status, data = call(self.base, "/api/backups/%d/download/" % b["id"])
        self.assertEqual(status, 200)
        self.assertEqual(len(data), b["file_size"])
        self.assertSound(data)

    def assertSound(self, data):
        """A real zip, whole, with a dump inside (what a newcomer's first run proves)."""
        import io
        import zipfile
        with zipfile.ZipFile(io.BytesIO(data)) as z:
            self.assertIsNone(z.testzip())
            self.assertIn("dump.sql", z.namelist())

    def test_no_token(self):
        req = urllib.request.Request(self.base + "/api/instances/")
        with self.assertRaises(urllib.error.HTTPError) as cm:
            urllib.request.urlopen(req, timeout=10)
        self.assertEqual(cm.exception.code, 401)
        self.assertIn("detail", json.loads(cm.exception.read()))

    def test_new_backup_appears(self):
        status, body = call(self.base, "/api/instances/190/backup/", data=b"include_filestore=true")
        self.assertEqual(status, 202)
        task = json.loads(body)["task_id"]
        states = []
        for _ in range(10):
            states.append(json.loads(call(self.base, "/api/tasks/%d/" % task)[1])["status"])
            if states[-1] == "done":
                break
        self.assertEqual(states[-1], "done")
        self.assertIn("running", states)
        rows = json.loads(call(self.base, "/api/backups/?instance=canexel20")[1])["results"]
        newest = max(rows, key=lambda r: r["created_at"])
        self.assertTrue(newest["include_filestore"])
        self.assertEqual(len(rows), 2)
        status, data = call(self.base, "/api/backups/%d/download/" % newest["id"])
        self.assertEqual(status, 200)
        self.assertEqual(len(data), newest["file_size"])
        self.assertSound(data)

    def test_read_only_token(self):
        status, body = call(self.base, "/api/instances/194/backup/", token="ro-viewer", data=b"include_filestore=false")
        self.assertEqual(status, 403)
        self.assertIn("read-only", json.loads(body)["detail"])


if __name__ == "__main__":
    unittest.main()
