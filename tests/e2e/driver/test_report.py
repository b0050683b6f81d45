"""A problem report from the Report tab reaches the maker's loopback server and is saved first."""
import json
import unittest

from harness import scenario, wait_until


class ProblemReport(unittest.TestCase):
    @scenario
    def test_a_report_is_saved_and_sent_and_a_refusal_keeps_the_saved_copy(self, world):
        world.start_desktop()
        world.start_keyring()
        maker = world.start_server("maker", [{"method": "POST", "path": "/api/report", "status": 200, "body": "{}"}])
        world.env["NOLU_API_BASE"] = maker.url()
        nolu = world.start_nolu()
        nolu.tab("report")
        nolu.type_into("#report-message", "録音はできるが、文字が入力されない")
        nolu.type_into("#report-steps", "右Altを長押しして話した")
        nolu.type_into("#report-email", "user@example.com")
        send = nolu.button(world.dictionary("ja")["report_send"])
        send.click()
        nolu.wait_for_text("送信しました。ありがとうございます。")

        requests = [r for r in maker.requests() if r["path"] == "/api/report"]
        self.assertEqual(len(requests), 1)
        headers = {name.lower(): value for name, value in requests[0]["headers"]}
        self.assertEqual(headers["user-agent"], "NOLU/0.1.7")
        self.assertTrue(headers["content-type"].startswith("application/json"))
        body = json.loads(requests[0]["body"])
        self.assertEqual(list(body), ["created_at", "diagnostics", "report"])
        self.assertEqual(body["report"]["message"], "録音はできるが、文字が入力されない")
        self.assertEqual(body["report"]["email"], "user@example.com")
        self.assertEqual(body["diagnostics"]["app_version"], "0.1.7")

        saved = list((world.data / "reports").glob("report-*.json"))
        self.assertEqual(len(saved), 1)
        report = json.loads(saved[0].read_text())
        self.assertEqual(report["kind"], "bug_report")
        self.assertEqual(report["report"]["steps"], "右Altを長押しして話した")
        self.assertEqual(saved[0].stat().st_mode & 0o077, 0, "the saved report is private")

        # The server refuses the next one: the answer names the cause and the saved copy.
        maker.set_routes([{"method": "POST", "path": "/api/report", "status": 400,
                           "body": json.dumps({"error": "内容を確認してください"})}])
        nolu.type_into("#report-message", "二度目の報告")
        nolu.flip("#report-attach")  # without the diagnostics this time
        nolu.button(world.dictionary("ja")["report_send"]).click()
        error = wait_until(lambda: nolu.find("p.error").text, 30, "the refusal")
        self.assertTrue(error.startswith("送信できませんでした（内容を確認してください）。内容は手元に保存しました: "), error)
        path = error.rsplit(": ", 1)[1]
        second = json.loads(open(path, encoding="utf-8").read())
        self.assertEqual(second["report"]["message"], "二度目の報告")
        self.assertIsNone(second["diagnostics"])
        self.assertTrue(nolu.running())


if __name__ == "__main__":
    unittest.main()
