// Entry point of the test viewer page.
import "./style.css";
import { installTestHook } from "./hook";
import { Page } from "./page";

installTestHook(new Page());
